-- The cloud of cloud.sql as some shops' clouds keep it: product codes and entry numbers are text
-- columns. The program must work unchanged on either (psql: \ir reads cloud.sql beside this file).
\ir cloud.sql

DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['loja_cadprodutos', 'loja_cadprodutostabtamanholoja'] LOOP
        EXECUTE format('ALTER TABLE %I ALTER codgrupo TYPE varchar(20), ALTER codproduto TYPE varchar(20)', t);
        EXECUTE format('ALTER TABLE %I ALTER codgrupo TYPE varchar(20), ALTER codproduto TYPE varchar(20)', t || '_tmp');
    END LOOP;
    FOREACH t IN ARRAY ARRAY['loja_vendasitens', 'loja_vendasitens_tmp'] LOOP
        EXECUTE format('ALTER TABLE %I ALTER numerolanc TYPE varchar(20), ALTER codgrupo TYPE varchar(20), '
                       'ALTER codproduto TYPE varchar(20)', t);
    END LOOP;
    FOREACH t IN ARRAY ARRAY['loja_tabelaentsai', 'loja_tabelaentsai_tmp'] LOOP
        EXECUTE format('ALTER TABLE %I ALTER numerolanc TYPE varchar(20)', t);
    END LOOP;
END $$;
